#include <cstdio>

int main()
{
    std::fputs("Quillary 6\n", stdout);
    return 0;
}
