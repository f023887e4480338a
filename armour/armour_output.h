// The output callback through which NSS's streaming Base64 coder hands over
// what it produced, shared by armorize (text) and dearmor (bytes).
#ifndef TOOLBELT_ARMOUR_OUTPUT_H
#define TOOLBELT_ARMOUR_OUTPUT_H

#include <prtypes.h>

// Write count items from data to the stdio stream given as arg in one fwrite.
// On a short write it sets SEC_ERROR_IO and returns -1, which makes NSS fail
// the update or destroy call in progress; otherwise it returns count.
PRInt32 armour_output(void *arg, const unsigned char *data, PRInt32 count);

// The encoder's form of the same callback: characters instead of bytes.
PRInt32 armour_output(void *arg, const char *data, PRInt32 count);

#endif
