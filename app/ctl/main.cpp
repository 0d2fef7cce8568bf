#include <cstdio>

int main()
{
    std::fputs("quillary6ctl\n", stdout);
    return 0;
}
