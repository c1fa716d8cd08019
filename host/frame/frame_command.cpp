#include "host/commands.h"

#include <cstdio>

int RunFrame(const QStringList &)
{
    std::fprintf(stderr, "dvp frame: not built yet\n");
    return 2;
}
