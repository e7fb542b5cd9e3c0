// The service-manager stand-in: no instance unless the test variables say so,
// then the instance name and the disable log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <smf/libscf.h>

namespace {

struct Env {
  Env() {
    unsetenv("TARN_SMF_FMRI");
    unsetenv("TARN_SMF_DISABLE_LOG");
  }
  ~Env() {
    unsetenv("TARN_SMF_FMRI");
    unsetenv("TARN_SMF_DISABLE_LOG");
  }
};

TEST(Scf, NoInstanceFailsWithNotSet) {
  Env env;
  scf_handle_t *h = scf_handle_create(SCF_VERSION);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(scf_myname(h, nullptr, 0), -1) << "unbound";
  EXPECT_EQ(scf_error(), SCF_ERROR_NOT_BOUND);
  ASSERT_EQ(scf_handle_bind(h), 0);
  char buf[64] = "untouched";
  EXPECT_EQ(scf_myname(h, nullptr, 0), -1);
  EXPECT_EQ(scf_error(), SCF_ERROR_NOT_SET);
  EXPECT_STREQ(scf_strerror(scf_error()), "not set");
  EXPECT_EQ(scf_myname(h, buf, sizeof(buf)), -1);
  EXPECT_STREQ(buf, "untouched");
  // Nothing to disable, nothing written.
  EXPECT_EQ(smf_disable_instance("svc:/network/tarnd:default", 0), 0);
  scf_handle_destroy(h);
  EXPECT_EQ(scf_handle_create(2), nullptr);
  EXPECT_EQ(scf_error(), SCF_ERROR_VERSION_MISMATCH);
}

TEST(Scf, TestInstanceIsReportedAndDisablesAreLogged) {
  Env env;
  const std::string fmri = "svc:/network/tarnd:default";
  char logpath[] = "/tmp/scf-disable-XXXXXX";
  int fd = mkstemp(logpath);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("TARN_SMF_FMRI", fmri.c_str(), 1);
  setenv("TARN_SMF_DISABLE_LOG", logpath, 1);

  scf_handle_t *h = scf_handle_create(SCF_VERSION);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(scf_handle_bind(h), 0);
  // Length first, then the name into a buffer of length + 1 (the server's way).
  ssize_t n = scf_myname(h, nullptr, 0);
  ASSERT_EQ(n, (ssize_t)fmri.size());
  std::string buf(size_t(n) + 1, 'x');
  ASSERT_EQ(scf_myname(h, buf.data(), buf.size()), n);
  EXPECT_STREQ(buf.c_str(), fmri.c_str());
  // A short buffer is cut and terminated; the full length still comes back.
  char small[5];
  EXPECT_EQ(scf_myname(h, small, sizeof(small)), n);
  EXPECT_STREQ(small, "svc:");
  scf_handle_destroy(h);

  ASSERT_EQ(smf_disable_instance(fmri.c_str(), 0), 0);
  ASSERT_EQ(smf_disable_instance("svc:/other:default", 0), 0);
  std::ifstream in(logpath);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), fmri + "\nsvc:/other:default\n");

  // A log that cannot be written is a failure the server can report.
  setenv("TARN_SMF_DISABLE_LOG", "/nonexistent/dir/log", 1);
  EXPECT_EQ(smf_disable_instance(fmri.c_str(), 0), -1);
  EXPECT_EQ(scf_error(), SCF_ERROR_INTERNAL);
  unlink(logpath);
}

}  // namespace
