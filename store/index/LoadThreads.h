// The threads of a load that shares a metadata file out by key. How many a
// file takes (the server's LiveIndex and the tool's LastLineIndex), and
// the tool's way: each share of the keys is loaded by a thread of its own,
// which reads the whole file but keeps only its own keys' lines, so every
// key's lines are still seen in file order by one thread. (The server reads
// the file once and hands the lines out: LiveIndex, LineBatchQueue.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// How many threads a load of `path` takes: one for a small file (starting
// threads would cost more than they share out), else one per core, up to
// eight (each thread reads the whole file, from the page cache after the
// first, so past eight they would spend their time on lines they drop).
size_t loadThreads(const char* path);
size_t loadThreads(int dirFd, const char* path);  // `path` relative to `dirFd`

// The part of `parts` that a key of hash `hash` belongs to: from the hash's
// top bits, as the tables inside a part take their slots from the low ones.
inline size_t partOfHash(uint64_t hash, size_t parts) { return (hash >> 48) % parts; }

// Calls load(t) for every share t below `threads`, each on a thread of its
// own where one can be had and in the calling thread otherwise; returns
// once all are done.
void runLoadThreads(size_t threads, const std::function<void(size_t)>& load);
