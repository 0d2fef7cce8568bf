// Keeps the core library non-empty until its first module lands.
namespace qx_detail { int core_placeholder = 0; }
