// Keeps the library target valid while its folders are still empty.
