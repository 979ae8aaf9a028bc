// Placeholder so the library target has a source until its modules land.
namespace strict_json {
int library_anchor() { return 0; }
}  // namespace strict_json
