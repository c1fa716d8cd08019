#include "host/commands.h"

#include <cstdio>

int RunAddr(const QStringList &)
{
    std::fprintf(stderr, "dvp addr: not built yet\n");
    return 2;
}
