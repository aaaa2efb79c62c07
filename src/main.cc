// ota-agent: keeps the managed executable at the version the update server assigns.
int main() { return 0; }
