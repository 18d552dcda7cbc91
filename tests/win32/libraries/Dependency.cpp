// A DLL that another test DLL imports, for the loader's search rules.
extern "C" __declspec(dllexport) int OruDependencyValue() {
    return 42;
}
