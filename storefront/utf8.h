// UTF-8 routines that storefront exports under plain names for the gateway
// library loaded into the same process.
#ifndef TOOLBELT_STOREFRONT_UTF8_H
#define TOOLBELT_STOREFRONT_UTF8_H

#include <cstdint>

extern "C" {
int encode_utf8(std::uint64_t code_point, char *out);
int decode_utf8(const char *p, int n);
int check_utf8(const char *p, int len);
int check_utf8_cstr(const char *s);
int is_control_character(int c);
int check_for_control_characters(const char *p, int len);
int check_for_control_characters_cstr(const char *s);
}

#endif
