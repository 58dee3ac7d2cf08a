// Failures of bencoded data. Every format error of the decoder is a
// BEncodingException; the two structural errors of a dictionary (a key that is
// not a string, a key seen twice) derive from it too, so any code that decodes
// untrusted input (peers, trackers, the DHT, files) needs to catch one type.
#pragma once

#include "platform/Exceptions.hpp"

namespace Kelvane::BEncoding {

class BEncodingException : public Platform::Exception {
public:
    using Platform::Exception::Exception;
};

// A dictionary key in the input decoded to something other than a string.
class InvalidKeyTypeException : public BEncodingException {
public:
    using BEncodingException::BEncodingException;
};

// A dictionary in the input carries the same key twice.
class DuplicateKeyException : public BEncodingException {
public:
    using BEncodingException::BEncodingException;
};

// Lookup of a key that a dictionary does not hold (BEncodedDictionary::Get).
class KeyNotFoundException : public Platform::Exception {
public:
    using Platform::Exception::Exception;
};

} // namespace Kelvane::BEncoding
