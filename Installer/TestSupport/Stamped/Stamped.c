/* A program that only carries a version resource: the game's executables in
   the generator's fixtures and samples. */
int main(void) { return 0; }
