#pragma once
// Token streams and matchers for tests: each is fresh when made and freed
// when it goes, so that a test (or one statement, with a temporary) starts
// from what a new run has.

#include "delta/match.h"
#include "delta/token.h"

namespace kavit_test {

struct scoped_token_receiver {
  kavit::token_receiver stream;
  scoped_token_receiver() = default;
  scoped_token_receiver(const scoped_token_receiver&) = delete;
  scoped_token_receiver& operator=(const scoped_token_receiver&) = delete;
  ~scoped_token_receiver() { kavit::release_token_receiver(&stream); }
  kavit::token_receiver* get() { return &stream; }
};

struct scoped_matcher {
  kavit::matcher m;
  scoped_matcher() = default;
  scoped_matcher(const scoped_matcher&) = delete;
  scoped_matcher& operator=(const scoped_matcher&) = delete;
  ~scoped_matcher() { kavit::release_matcher(&m); }
  kavit::matcher* get() { return &m; }
};

}  // namespace kavit_test
