// Placeholder so the library target has a source until its modules land.
namespace vantor_api {
int library_anchor() { return 0; }
}  // namespace vantor_api
