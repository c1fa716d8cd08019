// A shared library that is not the driver: loading it as one must name the missing export.
extern "C" __attribute__((visibility("default"))) int NotTheDriver()
{
    return 0;
}
