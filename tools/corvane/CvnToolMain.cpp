// corvane: the command-line tool of the recording database. Placeholder entry point: it lists the
// commands; `demo` succeeds without doing anything yet.
#include <cstdio>
#include <cstring>

namespace {

void PrintUsage()
{
    std::printf("usage: corvane <command> [arguments]\n"
                "commands:\n"
                "  demo      run the demonstration\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "demo") == 0) {
        PrintUsage();
        return 0;
    }
    PrintUsage();
    return argc >= 2 ? 2 : 0;
}
