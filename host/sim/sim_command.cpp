#include "host/commands.h"

#include <cstdio>

int RunSim(const QStringList &)
{
    std::fprintf(stderr, "dvp sim: not built yet\n");
    return 2;
}
