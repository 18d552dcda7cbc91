// A DLL that imports another one: it loads only where the loader finds its dependency.
extern "C" __declspec(dllimport) int OruDependencyValue();

extern "C" __declspec(dllexport) int OruDependentValue() {
    return OruDependencyValue() + 1;
}
