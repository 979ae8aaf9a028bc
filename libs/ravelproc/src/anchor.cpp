// Placeholder so the library target has a source until its modules land.
namespace ravelproc {
int library_anchor() { return 0; }
}  // namespace ravelproc
