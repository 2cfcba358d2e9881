#pragma once
// The worker threads of the matrix routines (OpenBLAS's pool). OpenBLAS starts one worker
// per processor when the library loads, and each spins for a while before it sleeps. A
// program that multiplies matrices only later (the application, for a dictation) holds the
// pool back as soon as it starts, names the size the work deserves, and whatever runs the
// first model starts the pool then.

namespace dsp {

struct MatrixThreads {
    /// Threads the routines may use now (1: the calling thread alone).
    static int count();
    /// Lets the routines use `threads` threads (at least 1), starting the workers that are
    /// missing; fewer than before leaves the others asleep.
    static void setCount(int threads);

    /// Ends the workers the library started at load and keeps the routines on the calling
    /// thread; a later setCount() starts exactly the workers it needs.
    static void holdBack();

    /// Keeps the library from starting its workers at all when it loads, unless
    /// `environment` names a count (OPENBLAS_NUM_THREADS): for a function in a program's
    /// pre-initialisation array, which runs before any library's constructor (and before the
    /// process's environment is set up, hence the argument: the third such functions get).
    /// Starting the workers there and ending them in main() costs a start-up as much as the
    /// rest of the program's libraries; a later setCount() starts those it needs.
    static void holdBackAtLoad(char** environment);

    /// The pool is held back: startPending() gives it `threads` threads.
    static void setPendingCount(int threads);
    /// Called before models run: starts the pending threads, once; nothing when none are pending.
    static void startPending();

    /// What one recognition of a dictation is worth on a machine with `processors`: half of
    /// them, from 1 to 4, so a laptop keeps cores for the programs being dictated into.
    static int forDictation(unsigned processors);
};

}  // namespace dsp
