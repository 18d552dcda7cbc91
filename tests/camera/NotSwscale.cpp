// A library that exports only one of the converter's entry points, standing in for a
// libswscale too old or too different to use.
extern "C" int sws_scale() {
    return 0;
}
