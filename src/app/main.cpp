// Entry point of the vigilon-link service executable.
int main() {
    return 0;
}
