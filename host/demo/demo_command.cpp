#include "host/commands.h"

#include <cstdio>

int RunDemo(const QStringList &)
{
    std::fprintf(stderr, "dvp demo: not built yet\n");
    return 2;
}
