#pragma once
// Conversion of internationalised domain names between the local text encoding
// and their ASCII form, over libidn2 (IDNA2008, non-transitional).
//
// A name that is all ASCII passes through both calls untouched, so names such as
// "_sip._tcp.example.", "*.example." or escaped labels never fail. Otherwise
// encoding takes the local text (the codeset of the current locale, as set with
// setlocale) to UTF-8 and, when asked, each non-ASCII label to its xn-- form;
// decoding turns each xn-- label into local text and fails when the label is not
// a valid A-label or the locale cannot show it (the caller then keeps the ASCII
// form). Results longer than tolen - 1 bytes give 9. Safe from any thread.
#include <cstddef>
#include <cstdint>

#include <idn/result.h>

typedef uint32_t idn_action_t;

// Action bits.
#define IDN_ACTION_LOCALCONV 0x0001u   // the input is local text (else UTF-8)
#define IDN_ACTION_DELIMMAP 0x0002u    // ideographic full stops become '.'
#define IDN_ACTION_LOCALMAP 0x0004u    // mapping (as 0x8)
#define IDN_ACTION_MAP 0x0008u         // case folding and compatibility mapping
#define IDN_ACTION_NORMALIZE 0x0010u   // NFC before conversion
#define IDN_ACTION_PROHCHECK 0x0020u   // refuse disallowed code points (always done)
#define IDN_ACTION_UNASCHECK 0x0040u   // refuse unassigned code points (always done)
#define IDN_ACTION_BIDICHECK 0x0080u   // right-to-left rules (always done)
#define IDN_ACTION_ASCCHECK 0x0100u    // STD3 rules for converted labels
#define IDN_ACTION_IDNCONV 0x0200u     // U-labels to A-labels
#define IDN_ACTION_LENCHECK 0x0400u    // labels of at most 63 octets, names of 255
#define IDN_ACTION_RTCHECK 0x0800u     // each A-label decodes back to its U-label
#define IDN_ACTION_DECODE 0x4000u      // A-labels to U-labels with the round-trip check

// load_local_config is accepted and ignored: there is no configuration file.
idn_result_t idn_nameinit(int load_local_config);
idn_result_t idn_encodename(idn_action_t actions, const char *from, char *to, size_t tolen);
idn_result_t idn_decodename(idn_action_t actions, const char *from, char *to, size_t tolen);
