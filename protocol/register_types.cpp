#include "protocol/register_types.h"

// clang-format off
const RegisterType kRegisterTypes[kRegisterTypeCount] = {
    // name    kind               read  write  base    boundary highBase first  area
    { "X",    RegKind::Bit,       0x02, 0x00, 0x0400, 0,       0,       0,     256 },
    { "Y",    RegKind::Bit,       0x01, 0x05, 0x0500, 0,       0,       0,     256 },
    { "M",    RegKind::Bit,       0x01, 0x05, 0x0800, 1536,    0xAA00,  0,     4096 },
    { "S",    RegKind::Bit,       0x01, 0x05, 0x0000, 0,       0,       0,     1024 },
    { "T",    RegKind::Bit,       0x01, 0x05, 0x0600, 0,       0,       0,     256 },
    { "C",    RegKind::Bit,       0x01, 0x05, 0x0E00, 0,       0,       0,     256 },
    { "D",    RegKind::Word,      0x03, 0x10, 0x1000, 4096,    0x8000,  0,     10000 },
    { "TV",   RegKind::Word,      0x03, 0x10, 0x0600, 0,       0,       0,     256 },
    { "CV",   RegKind::Word,      0x03, 0x10, 0x0E00, 0,       0,       0,     200 },
    { "32CV", RegKind::Counter32, 0x03, 0x10, 0x0E00, 0,       0,       200,   112 },
};
// clang-format on

// Every request built and every answer decoded looks its type up here, so the name is compared
// character by character in place, without measuring or converting the table's names.
const RegisterType *FindRegisterType(const QString &name)
{
    const int size = name.size();
    if (size == 0)
        return nullptr;
    const QChar *text = name.constData();
    for (const RegisterType &type : kRegisterTypes) {
        if (text[0] != QLatin1Char(type.name[0]))
            continue;
        int i = 1;
        while (i < size && type.name[i] != '\0' && text[i] == QLatin1Char(type.name[i]))
            ++i;
        if (i == size && type.name[i] == '\0')
            return &type;
    }
    return nullptr;
}
