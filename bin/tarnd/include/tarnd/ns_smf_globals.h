#pragma once
// The service-manager flags: whether an instance started the server, whether the
// process runs chrooted, and whether main must disable the instance at exit.
extern unsigned int ns_smf_got_instance;
extern unsigned int ns_smf_chroot;
extern unsigned int ns_smf_want_disable;
