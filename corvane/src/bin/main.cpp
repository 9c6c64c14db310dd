// Entry point of the corvane command.
int main() { return 0; }
