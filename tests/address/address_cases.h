#ifndef DVP_TESTS_ADDRESS_CASES_H
#define DVP_TESTS_ADDRESS_CASES_H

// The editor's address cases, shared by the table tests and the concurrency test. Each row is
// named after what the editor passes in: register type, address text, count, language, kind.

#include "address_texts.h"

#include <climits>
#include <ostream>
#include <vector>

struct ParseCase
{
    const char *name;
    const char *regType;
    const char *text; // UTF-8
    int element;
};

// clang-format off
inline const std::vector<ParseCase> kParseCases = {
    // Octal group.
    { "X_17",           "X", "17",           15 },
    { "X_377",          "X", "377",          255 },
    { "X_400",          "X", "400",          256 },
    { "X_017",          "X", "017",          15 },
    { "Y_0",            "Y", "0",            0 },
    { "X_18",           "X", "18",           -1 },
    { "Y_9",            "Y", "9",            -1 },
    { "X_empty",        "X", "",             -1 },
    { "X_minus17",      "X", "-17",          -15 },
    { "X_17777777777",  "X", "17777777777",  INT_MAX },
    { "X_20000000000",  "X", "20000000000",  -1 },
    // Decimal groups, and every name outside the ten, "x" included.
    { "D_100",          "D", "100",          100 },
    { "D_017",          "D", "017",          17 },
    { "M_5000",         "M", "5000",         5000 },
    { "32CV_255",       "32CV", "255",       255 },
    { "D_12a",          "D", "12a",          -1 },
    { "D_empty",        "D", "",             -1 },
    { "D_plus5",        "D", "+5",           5 },
    { "D_minus5",       "D", "-5",           -5 },
    { "D_1space0",      "D", "1 0",          -1 },
    { "D_0x10",         "D", "0x10",         -1 },
    { "D_2147483647",   "D", "2147483647",   INT_MAX },
    { "D_2147483648",   "D", "2147483648",   -1 },
    { "D_fullwidth5",   "D", "\xef\xbc\x95", -1 },
    { "Z_18",           "Z", "18",           18 },
    { "x_18",           "x", "18",           18 },
    { "empty_18",       "",  "18",           18 },
};
// clang-format on

// Written into addr before each check, to see whether the check got as far as parsing.
constexpr int kUntouched = 4242;

struct CheckCase
{
    const char *name;
    const char *regType;
    const char *text;
    int count;
    int language;
    int addrType;
    const char16_t *message;
    int addr;
};

// clang-format off
inline const std::vector<CheckCase> kCheckCases = {
    // 1. The address kind, checked before anything else.
    { "D_100_kind0_zh",       "D",    "100",  1, 0, 0, Texts::kKindZh,     kUntouched },
    { "D_100_kind0_en",       "D",    "100",  1, 1, 0, Texts::kKindEn,     kUntouched },
    { "X_17_kind1",           "X",    "17",   1, 1, 1, Texts::kKindEn,     kUntouched },
    { "M_10_kind1",           "M",    "10",   1, 1, 1, Texts::kKindEn,     kUntouched },
    { "32CV_200_kind0",       "32CV", "200",  1, 1, 0, Texts::kKindEn,     kUntouched },
    { "Z_10_kind0",           "Z",    "10",   1, 1, 0, Texts::kKindEn,     kUntouched },
    { "x_10_kind0",           "x",    "10",   1, 1, 0, Texts::kKindEn,     kUntouched },
    { "D_empty_kind0",        "D",    "",     1, 1, 0, Texts::kKindEn,     kUntouched },
    { "D_100_kind2",          "D",    "100",  1, 1, 2, Texts::kKindEn,     kUntouched },
    // 2. Empty text.
    { "D_empty_en",           "D",    "",     1, 1, 1, Texts::kEmptyEn,    kUntouched },
    { "X_empty_zh",           "X",    "",     1, 0, 0, Texts::kEmptyZh,    kUntouched },
    { "Z_empty",              "Z",    "",     1, 1, 1, Texts::kEmptyEn,    kUntouched },
    // 3. A space anywhere; other white space is left to the conversion, which trims it.
    { "D_1space0_en",         "D",    "1 0",  1, 1, 1, Texts::kSpaceEn,    kUntouched },
    { "X_space17_zh",         "X",    " 17",  1, 0, 0, Texts::kSpaceZh,    kUntouched },
    { "Z_1space0",            "Z",    "1 0",  1, 1, 1, Texts::kSpaceEn,    kUntouched },
    { "D_tab5",               "D",    "\t5",  1, 1, 1, Texts::kNone,       5 },
    // 5. Octal bits: the whole variable within X0..X377.
    { "X_377_count1",         "X",    "377",  1, 1, 0, Texts::kNone,       255 },
    { "Y_377_count1_zh",      "Y",    "377",  1, 0, 0, Texts::kNone,       255 },
    { "X_0_count256",         "X",    "0",    256, 1, 0, Texts::kNone,     0 },
    { "X_376_count2",         "X",    "376",  2, 1, 0, Texts::kNone,       254 },
    { "X_377_count2",         "X",    "377",  2, 1, 0, Texts::kOctalEn,    255 },
    { "X_0_count257",         "X",    "0",    257, 1, 0, Texts::kOctalEn,  0 },
    { "X_400_count1",         "X",    "400",  1, 1, 0, Texts::kOctalEn,    256 },
    { "X_400_count1_zh",      "X",    "400",  1, 0, 0, Texts::kOctalZh,    256 },
    { "Y_8_count1",           "Y",    "8",    1, 1, 0, Texts::kOctalEn,    -1 },
    { "X_minus1",             "X",    "-1",   1, 1, 0, Texts::kOctalEn,    -1 },
    { "X_17777777777",        "X",    "17777777777", 1, 1, 0, Texts::kOctalEn, INT_MAX },
    // 5. Decimal bits: the editor's 0..9999, not the mirror's area sizes.
    { "M_5000_count1",        "M",    "5000", 1, 1, 0, Texts::kNone,       5000 },
    { "T_9998_count1",        "T",    "9998", 1, 1, 0, Texts::kNone,       9998 },
    { "S_9999_count1",        "S",    "9999", 1, 1, 0, Texts::kDecimalEn,  9999 },
    { "C_12a",                "C",    "12a",  1, 0, 0, Texts::kDecimalZh,  -1 },
    { "M_minus5",             "M",    "-5",   1, 1, 0, Texts::kDecimalEn,  -5 },
    // 5. Decimal words: the last element at most 9998.
    { "D_9998_count1",        "D",    "9998", 1, 1, 1, Texts::kNone,       9998 },
    { "D_9999_count1",        "D",    "9999", 1, 1, 1, Texts::kDecimalEn,  9999 },
    { "D_9999_count1_zh",     "D",    "9999", 1, 0, 1, Texts::kDecimalZh,  9999 },
    { "D_9999_count0",        "D",    "9999", 0, 1, 1, Texts::kNone,       9999 },
    { "D_9989_count10",       "D",    "9989", 10, 1, 1, Texts::kNone,      9989 },
    { "D_9990_count10",       "D",    "9990", 10, 1, 1, Texts::kDecimalEn, 9990 },
    { "TV_0_count1",          "TV",   "0",    1, 1, 1, Texts::kNone,       0 },
    { "CV_017_count1",        "CV",   "017",  1, 1, 1, Texts::kNone,       17 },
    { "32CV_200_count2",      "32CV", "200",  2, 1, 1, Texts::kNone,       200 },
    { "D_plus5",              "D",    "+5",   1, 1, 1, Texts::kNone,       5 },
    { "D_12a",                "D",    "12a",  1, 1, 1, Texts::kDecimalEn,  -1 },
    // An address near INT_MAX must not wrap round into the range.
    { "D_2147483647_count1",  "D",    "2147483647", 1, 1, 1, Texts::kDecimalEn, INT_MAX },
    { "D_2147483648",         "D",    "2147483648", 1, 1, 1, Texts::kDecimalEn, -1 },
    { "D_1_countINTMAX",      "D",    "1",    INT_MAX, 1, 1, Texts::kDecimalEn, 1 },
    { "X_0_countINTMAX",      "X",    "0",    INT_MAX, 1, 0, Texts::kOctalEn,   0 },
    // A negative count covers no element: the address alone must lie in the range.
    { "D_9999_countminus1",   "D",    "9999", -1, 1, 1, Texts::kNone,      9999 },
    // 5. Names outside the ten, after parsing in decimal.
    { "Z_10_en",              "Z",    "10",   1, 1, 1, Texts::kRegisterEn, 10 },
    { "Z_10_zh",              "Z",    "10",   1, 0, 1, Texts::kRegisterZh, 10 },
    { "x_10_kind1",           "x",    "10",   1, 1, 1, Texts::kRegisterEn, 10 },
    { "x_17_kind1",           "x",    "17",   1, 1, 1, Texts::kRegisterEn, 17 },
    { "Z_abc",                "Z",    "abc",  1, 1, 1, Texts::kRegisterEn, -1 },
    { "empty_10",             "",     "10",   1, 1, 1, Texts::kRegisterEn, 10 },
    // Any other language: no text, whatever failed; addr still tells.
    { "D_100_kind0_lang2",    "D",    "100",  1, 2, 0, Texts::kNone,       kUntouched },
    { "D_empty_lang2",        "D",    "",     1, 2, 1, Texts::kNone,       kUntouched },
    { "X_400_lang2",          "X",    "400",  1, 2, 0, Texts::kNone,       256 },
    { "Z_10_langminus1",      "Z",    "10",   1, -1, 1, Texts::kNone,      10 },
    { "D_9999_lang2",         "D",    "9999", 1, 2, 1, Texts::kNone,       9999 },
};
// clang-format on

struct CopyCase
{
    const char *name;
    const char *regType;
    int start;
    int copies;
    int step;
    int language;
    std::vector<const char *> texts;
    std::vector<int> addrs;
    const char16_t *message;
};

// clang-format off
inline const std::vector<CopyCase> kCopyCases = {
    { "Y14_copies3_step1",        "Y", 14, 3, 1, 1,   { "17", "20", "21" },     { 15, 16, 17 },     Texts::kNone },
    { "X0_copies3_step8",         "X", 0, 3, 8, 1,    { "10", "20", "30" },     { 8, 16, 24 },      Texts::kNone },
    { "X254_copies3_step1",       "X", 254, 3, 1, 1,  { "377", "377", "377" },  { 255, 255, 255 },  Texts::kClampedEn },
    { "X300_copies1_step0",       "X", 300, 1, 0, 1,  { "377" },                { 255 },            Texts::kClampedEn },
    { "D100_copies3_step2",       "D", 100, 3, 2, 1,  { "102", "104", "106" },  { 102, 104, 106 },  Texts::kNone },
    { "D9998_copies2_step1_zh",   "D", 9998, 2, 1, 0, { "9999", "9999" },       { 9999, 9999 },     Texts::kClampedZh },
    { "M9990_copies2_step5",      "M", 9990, 2, 5, 1, { "9995", "9999" },       { 9995, 9999 },     Texts::kClampedEn },
    { "D5_copies2_step0",         "D", 5, 2, 0, 1,    { "5", "5" },             { 5, 5 },           Texts::kNone },
    { "D0_copies0",               "D", 0, 0, 1, 1,    { },                      { },                Texts::kNone },
    { "D0_copiesminus3",          "D", 0, -3, 1, 1,   { },                      { },                Texts::kNone },
    { "Z0_copies5",               "Z", 0, 5, 1, 1,    { },                      { },                Texts::kNone },
    { "x0_copies5",               "x", 0, 5, 1, 1,    { },                      { },                Texts::kNone },
    { "X254_copies3_lang2",       "X", 254, 3, 1, 2,  { "377", "377", "377" },  { 255, 255, 255 },  Texts::kNone },
    // Below element 0: clamped to 0, with the same question.
    { "D3_copies3_stepminus2",    "D", 3, 3, -2, 1,   { "1", "0", "0" },        { 1, 0, 0 },        Texts::kClampedEn },
    { "X8_copies3_stepminus4_zh", "X", 8, 3, -4, 0,   { "4", "0", "0" },        { 4, 0, 0 },        Texts::kClampedZh },
    { "D10_copies2_stepminus5",   "D", 10, 2, -5, 1,  { "5", "0" },             { 5, 0 },           Texts::kNone },
    { "Dminus4_copies2_step2",    "D", -4, 2, 2, 1,   { "0", "0" },             { 0, 0 },           Texts::kClampedEn },
    { "D3_stepminus2_lang2",      "D", 3, 2, -2, 2,   { "1", "0" },             { 1, 0 },           Texts::kNone },
    // start + i * step past the int range must not wrap round to the other side.
    { "D0_copies3_stepINTMAX",    "D", 0, 3, INT_MAX, 1, { "9999", "9999", "9999" }, { 9999, 9999, 9999 }, Texts::kClampedEn },
    { "D5_copies2_stepINTMIN",    "D", 5, 2, INT_MIN, 1, { "0", "0" },           { 0, 0 },           Texts::kClampedEn },
};
// clang-format on

// A failing row shows its name, not the bytes of its struct.
inline void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.name;
}
inline void PrintTo(const CheckCase &c, std::ostream *os)
{
    *os << c.name;
}
inline void PrintTo(const CopyCase &c, std::ostream *os)
{
    *os << c.name;
}

#endif // DVP_TESTS_ADDRESS_CASES_H
