// Links one foundation library whole with only the libraries below it (see
// add_foundation_module): it builds only while the library calls nothing
// above itself.
int main() {
  return 0;
}
