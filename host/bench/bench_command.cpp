#include "host/commands.h"

#include <cstdio>

int RunBench(const QStringList &)
{
    std::fprintf(stderr, "dvp bench: not built yet\n");
    return 2;
}
