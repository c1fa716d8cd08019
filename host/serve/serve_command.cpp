#include "host/commands.h"

#include <cstdio>

int RunServe(const QStringList &)
{
    std::fprintf(stderr, "dvp serve: not built yet\n");
    return 2;
}
