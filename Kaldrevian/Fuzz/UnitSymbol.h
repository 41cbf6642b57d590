/* Included first into every translation unit of the libFuzzer build
   (scripts/fuzz.sh), which names each unit's object in ZORVIK_FUZZ_UNIT.
   clang 14's coverage pass puts every function into a group of its own, and
   AddressSanitizer then finds no ungrouped external symbol to name the unit
   by: it falls back to registering all of the unit's globals from one array,
   which keeps them and every function they point to (coroutine resume tables,
   function tables) linked in. One external variable named after the object
   gives it that name, so its globals go into sections the linker can drop. */
#ifdef ZORVIK_FUZZ_UNIT
char zorvikFuzzUnit[1] __asm__("zorvik.fuzz.unit:" ZORVIK_FUZZ_UNIT);
#endif
