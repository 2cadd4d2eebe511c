// The firmware's initialised and zeroed data, gathered into two sections by
// the host link (see cmake/firmware_sections.ld). Weak: a model test links
// without firmware. The address sanitizer keeps red zones in them.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SIM_ASAN 1
#endif
#ifdef SIM_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" {
extern unsigned char __start_fw_data[] __attribute__((weak));
extern unsigned char __stop_fw_data[] __attribute__((weak));
extern unsigned char __start_fw_bss[] __attribute__((weak));
extern unsigned char __stop_fw_bss[] __attribute__((weak));
}
