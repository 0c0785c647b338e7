// Ownership of what a C library allocates, freed through that library's own function:
//
//   zerra::Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
#pragma once

#include <memory>

namespace zerra {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace zerra
