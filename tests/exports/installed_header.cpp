// Compiled against nothing but the installed include/ folder and Qt: the public header must
// bring the records and every declaration a host needs, by its folder's name and by the first
// name, which forwards to it.
#include <DeltaDVP.h>
#include <deltadvp/DeltaDVP.h>

static_assert(sizeof(void *) != 4 || sizeof(ComFrame) == 92, "the host's ComFrame layout");

int main()
{
    ComInfo info;
    SetComInfo(&info);
    ComFrame *(*poll)() = &ComCommunication;
    int (*answer)(QByteArray *) = &DataCom;
    return poll != nullptr && answer != nullptr ? 0 : 1;
}
