// Entry point of the vigilon-link service executable.
#include "app/ServiceEntry.h"

int main(int argc, char** argv) {
    return Telvar::ServiceEntry(argc, argv);
}
