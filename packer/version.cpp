namespace kitpress {
const char* version() { return KITPRESS_VERSION; }
}  // namespace kitpress
