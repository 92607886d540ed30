// A fake process of the rig (an instance's monitor, a listener): it keeps the argv and
// environment it was started with and waits until it is killed.

#include <unistd.h>

int main()
{
    for (;;)
        ::pause();
}
