#include <cstdint>
namespace quillet { int placeholder(); }
