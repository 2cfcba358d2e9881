#include <cstdio>

int main() {
    std::puts("Quillora: start-up complete.");
    return 0;
}
