#include "dbupgrade/rowmend/app/rowmend_main.h"

int main(int argc, char** argv) { return Rowmend::RowmendMain(argc, argv); }
