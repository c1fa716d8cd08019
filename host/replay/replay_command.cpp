#include "host/commands.h"

#include <cstdio>

int RunReplay(const QStringList &)
{
    std::fprintf(stderr, "dvp replay: not built yet\n");
    return 2;
}
