#pragma once
// How the process's heap gives memory back.

namespace velmar {

// Buffers of 1 MiB or more come straight from the system and go back to it when they are freed. The C
// library otherwise raises that bound each time such a buffer is freed (up to 32 MiB) and keeps what is
// freed below it: a release manifest's text or an object's body stayed resident, in each thread's heap,
// for the rest of an install. Called once, first thing in a program.
void return_large_buffers_to_the_system();

}  // namespace velmar
