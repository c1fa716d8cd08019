#include "host/commands.h"

#include <cstdio>

int RunPoll(const QStringList &)
{
    std::fprintf(stderr, "dvp poll: not built yet\n");
    return 2;
}
