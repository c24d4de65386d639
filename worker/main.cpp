/*
 * Process entry point; workerMain's result becomes the exit status.
 */
#include "WorkerMain.h"

int main(int argc, char **argv)
{
    return quillmere::worker::workerMain(argc, argv);
}
