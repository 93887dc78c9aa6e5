#pragma once

// The effect's property list written out byte by byte from its tables, with
// the entry point's 14 characters as a parameter (four-character codes are
// little-endian integers, so their characters stand reversed).

#include <cstdint>

// clang-format off
#define SORVANEL_TEST_PIPL_BYTES(E0, E1, E2, E3, E4, E5, E6, E7, E8, E9, E10, E11, E12, E13)  \
  {                                                                                          \
    1, 0,                                       /* format marker */                          \
    0, 0, 0, 0,                                 /* version */                                \
    12, 0, 0, 0,                                /* count */                                  \
    'M', 'I', 'B', '8', 'd', 'n', 'i', 'k', 0, 0, 0, 0, 4, 0, 0, 0,                          \
    'T', 'K', 'F', 'e',                                                                      \
    'M', 'I', 'B', '8', 'e', 'm', 'a', 'n', 0, 0, 0, 0, 12, 0, 0, 0,                         \
    8, 'S', 'o', 'r', 'v', 'a', 'n', 'e', 'l', 0, 0, 0,                                      \
    'M', 'I', 'B', '8', 'g', 't', 'a', 'c', 0, 0, 0, 0, 12, 0, 0, 0,                         \
    8, 'K', 'e', 's', 't', 'r', 'i', 'v', 'o', 0, 0, 0,                                      \
    'M', 'I', 'B', '8', '4', '6', '6', '8', 0, 0, 0, 0, 16, 0, 0, 0,                         \
    E0, E1, E2, E3, E4, E5, E6, E7, E8, E9, E10, E11, E12, E13, 0, 0,                        \
    'M', 'I', 'B', '8', 'R', 'V', 'P', 'e', 0, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0,              \
    'M', 'I', 'B', '8', 'R', 'V', 'S', 'e', 0, 0, 0, 0, 4, 0, 0, 0, 13, 0, 2, 0,             \
    'M', 'I', 'B', '8', 'R', 'E', 'V', 'e', 0, 0, 0, 0, 4, 0, 0, 0, 0x01, 0x00, 0x0A, 0x00,  \
    'M', 'I', 'B', '8', 'F', 'N', 'I', 'e', 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,              \
    'M', 'I', 'B', '8', 'O', 'L', 'G', 'e', 0, 0, 0, 0, 4, 0, 0, 0, 0x00, 0x00, 0x00, 0x06,  \
    'M', 'I', 'B', '8', '2', 'L', 'G', 'e', 0, 0, 0, 0, 4, 0, 0, 0, 0x08, 0x14, 0x00, 0x00,  \
    'M', 'I', 'B', '8', 'A', 'N', 'M', 'e', 0, 0, 0, 0, 8, 0, 0, 0,                          \
    4, 'K', 'S', 'V', 'L', 0, 0, 0,                                                          \
    'M', 'I', 'B', '8', 'L', 'F', 'e', 'a', 0, 0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0               \
  }
// clang-format on

#define SORVANEL_TEST_PIPL \
  SORVANEL_TEST_PIPL_BYTES('E', 'n', 't', 'r', 'y', 'P', 'o', 'i', 'n', 't', 'F', 'u', 'n', 'c')
