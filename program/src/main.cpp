/*
 * Hands the process arguments to Tessel's application runner, instantiated for SSDUpdate.
 */
#include "ssd_update.h"
#include "tessel/application/entry_point.h"

int main(int argc, char** argv) { return Tessel::ApplicationMain<SSDUpdate>(argc, argv); }
