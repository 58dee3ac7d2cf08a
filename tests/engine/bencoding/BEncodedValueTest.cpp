/*
 * Pins down the bencoding reader and writer. Text is decoded in lax or strict mode, and the result
 * is checked by encoding it again, by reading its parts, or by the message of the exception. Lax
 * mode accepts sloppy numbers and unsorted keys, strict mode insists on sorted keys, and output is
 * canonical after either. Later tests cover the value types as containers, and the last one feeds
 * thousands of damaged inputs. The small helpers at the top convert between text and bytes, so the
 * cases can be written as literals.
 */
#include "engine/bencoding/BEncodedDictionary.hpp"
#include "engine/bencoding/BEncodedList.hpp"
#include "engine/bencoding/BEncodedNumber.hpp"
#include "engine/bencoding/BEncodedString.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace Kelvane::BEncoding;

namespace {

// A view, not a copy: the text must outlive the span and anything that still points into it, such
// as the raw bytes in the info test.
std::span<const uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Text(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Comparing the output with the input shows both that a value was understood and that it is
// written in canonical form.
std::string Reencode(std::string_view input, bool strict = false) {
    return Text(BEncodedValue::Decode(Bytes(input), strict)->Encode());
}

// The message of the BEncodingException that decoding throws, or "" when it
// decodes.
std::string DecodeError(std::string_view input, bool strict = false) {
    try {
        // Only BEncodingException is caught, so any other type thrown by the decoder escapes and
        // fails the calling test.
        BEncodedValue::Decode(Bytes(input), strict);
    } catch (const BEncodingException& e) {
        return e.what();
    }
    return {};
}

} // namespace

TEST(BEncodedValueTest, DecodesLenientFormsAndReencodesCanonically) {
    struct Case {
        std::string_view input;
        std::string_view encoded;
    };
    // Input on the left, canonical output on the right. Leading zeros, a minus before zero and
    // missing digits all collapse: "i007e" gives 7, "ie" and "i-e" give 0. In the wrapping case
    // 18446744073709551617 is 2^64 + 1, which leaves 1.
    const Case cases[] = {
        {"0:", "0:"},
        {"03:abc", "3:abc"},
        {"3 :abc", "3:abc"},
        {"4:spamjunk", "4:spam"}, // trailing bytes are not read
        {"i1eXYZ", "i1e"},
        {"i42e", "i42e"},
        {"i-3e", "i-3e"},
        {"i-0e", "i0e"},
        {"i00e", "i0e"},
        {"i007e", "i7e"},
        {"ie", "i0e"},
        {"i-e", "i0e"},
        {"i9223372036854775807e", "i9223372036854775807e"},
        {"i-9223372036854775808e", "i-9223372036854775808e"},
        {"i18446744073709551617e", "i1e"}, // wraps, no undefined behaviour
        {"le", "le"},
        {"de", "de"},
        {"l4:spami42ee", "l4:spami42ee"},
        {"d3:bar4:spam3:fooi42ee", "d3:bar4:spam3:fooi42ee"},
        {"d1:bi1e1:ai2ee", "d1:ai2e1:bi1ee"}, // lax order, sorted on output
        {"d1:ad1:bl1:c1:deee", "d1:ad1:bl1:c1:deee"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Reencode(c.input), c.encoded) << c.input;
}

TEST(BEncodedValueTest, MalformedInputFailsWithItsMessage) {
    struct Case {
        std::string_view input;
        std::string_view message;
    };
    // Messages are compared whole, down to the full stop: an unfinished number ends in
    // "Aborting.", an unfinished string length, list or dictionary in "Aborting". The length
    // 2147483648 is one above the largest 32-bit signed value and is reported like a length that
    // is no number. "d3:foo" ends where a value should begin, hence the message about what to
    // decode.
    const Case cases[] = {
        {"", "Could not find what value to decode"},
        {"x", "Could not find what value to decode"},
        {"-1", "Could not find what value to decode"},
        {"l-1e", "Could not find what value to decode"},
        {"3:ab", "Couldn't decode string"},
        {"5", "Invalid data found. Aborting"},
        {"3x:abc", "Invalid BEncodedString. Length was '3x' instead of a number"},
        {"3 4:abcd", "Invalid BEncodedString. Length was '3 4' instead of a number"},
        {"2147483648:a", "Invalid BEncodedString. Length was '2147483648' instead of a number"},
        {"i12", "Invalid data found. Aborting."},
        {"i", "Invalid data found. Aborting."},
        {"i1-2e", "Invalid number found."},
        {"i1.5e", "Invalid number found."},
        {"l", "Invalid data found. Aborting"},
        {"l4:spam", "Invalid data found. Aborting"},
        {"d", "Invalid data found. Aborting"},
        {"d3:foo", "Could not find what value to decode"},
        {"d3:fooi1e", "Invalid data found. Aborting"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeError(c.input), c.message) << c.input;
}

TEST(BEncodedValueTest, HostileInputFailsCleanly) {
    // A declared length far beyond the input is refused before any allocation.
    EXPECT_EQ(DecodeError("2147483647:abc"), "Couldn't decode string");
    // The same check must hold for a string inside a list, where the reader is already part way
    // through the input.
    EXPECT_EQ(DecodeError("l2000000000:xe"), "Couldn't decode string");

    // Nesting is bounded: at the limit it decodes, one deeper it fails.
    for (char open : {'l', 'd'}) {
        // Builds exactly MaxDepth levels. For dictionaries it starts from the innermost "de" and
        // wraps it in "d1:a" and "e" on each later round: "de", "d1:adee", and so on.
        std::string ok;
        if (open == 'l')
            ok = std::string(RawReader::MaxDepth, 'l') + std::string(RawReader::MaxDepth, 'e');
        else
            for (int i = 0; i < RawReader::MaxDepth; ++i)
                ok = i == 0 ? "de" : "d1:a" + ok + "e";
        EXPECT_EQ(Reencode(ok), ok);
        // A list around the outside adds the one level too many, whichever kind is inside.
        const std::string tooDeep = std::string(1, 'l') + ok + "e";
        EXPECT_NE(DecodeError(tooDeep).find("Nesting is deeper"), std::string::npos);
    }
    // Far deeper than the stack would take, truncated or not.
    EXPECT_NE(DecodeError(std::string(1'000'000, 'l')).find("Nesting"), std::string::npos);

    // Every truncation of a valid value fails with a format error, never more.
    const std::string whole = "d4:infod6:lengthi-12e4:name3:abc6:piecesl0:2:xyee3:numi007ee";
    // The whole value must decode first, otherwise the failures below would not prove that the cut
    // caused them.
    ASSERT_EQ(DecodeError(whole), "");
    // Stops before the full length, so each prefix, from the empty one on, lacks at least the
    // closing "e".
    for (size_t n = 0; n < whole.size(); ++n)
        EXPECT_NE(DecodeError(whole.substr(0, n)), "") << n;

    // A long bogus length does not end up whole in the message.
    const std::string junk = std::string(10000, '9') + "x:";
    // The length text is 10001 characters, so the limit of 200 holds only if the message shortens
    // it.
    EXPECT_LT(DecodeError(junk).size(), 200u);
}

TEST(BEncodedValueTest, DictionaryKeyFaultsAreBEncodingExceptions) {
    // Both are BEncodingException (what every decoder of network input
    // catches) with a type of their own, in lax and in strict mode.
    for (bool strict : {false, true}) {
        // DuplicateKeyException comes in strict mode too: a repeated key is not reported as a mere
        // fault of order.
        EXPECT_THROW(BEncodedValue::Decode(Bytes("d1:ai1e1:ai2ee"), strict), DuplicateKeyException);
        // A number, a list and a dictionary in the place of a key, since only strings may stand
        // there.
        EXPECT_THROW(BEncodedValue::Decode(Bytes("di1ei2ee"), strict), InvalidKeyTypeException);
        EXPECT_THROW(BEncodedValue::Decode(Bytes("dle1:ae"), strict), InvalidKeyTypeException);
        EXPECT_THROW(BEncodedValue::Decode(Bytes("dde1:ae"), strict), InvalidKeyTypeException);
    }
    // Duplicate of an earlier key, not the previous one.
    EXPECT_THROW(BEncodedValue::Decode(Bytes("d1:ai1e1:ci2e1:ai3ee")), DuplicateKeyException);
}

TEST(BEncodedValueTest, KeysInAnyOrderDecodeSortedWithTheirValues) {
    // Descending and shuffled keys are gathered and sorted once; each key
    // keeps its own value and a repeat anywhere in the input is still refused.
    constexpr int Count = 3000;
    // Strictly descending, so each key belongs before all those read so far: the worst case for a
    // reader that inserts keys one at a time.
    std::vector<int> order(Count);
    for (int i = 0; i < Count; ++i)
        order[i] = Count - 1 - i;
    auto encode = [](const std::vector<int>& keys) {
        std::string text = "d";
        for (int k : keys) {
            // Adding 100000 gives each key the same number of digits, so byte order equals number
            // order. Key 42 is written as 7:k100042i42e; without the padding "k10" would sort
            // before "k9".
            const std::string key = "k" + std::to_string(100000 + k);
            text += std::to_string(key.size()) + ":" + key + "i" + std::to_string(k) + "e";
        }
        return text + "e";
    };
    std::vector<int> sortedKeys(Count);
    for (int i = 0; i < Count; ++i)
        sortedKeys[i] = i;
    const std::string canonical = encode(sortedKeys);

    std::vector<int> shuffled = sortedKeys;
    // A fixed seed gives the same generator output on each run, so a failure can be repeated.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (const auto& keys : {order, shuffled}) {
        const std::string input = encode(keys);
        auto dictionary = BEncodedValue::Decode<BEncodedDictionary>(Bytes(input));
        ASSERT_EQ(dictionary->Count(), static_cast<size_t>(Count));
        // Both ends, the neighbour of the first and the middle: a sort that moved keys without
        // their values would show here.
        for (int k : {0, 1, Count / 2, Count - 1})
            EXPECT_EQ(dictionary->GetAs<BEncodedNumber>("k" + std::to_string(100000 + k))->Number(), k);
        EXPECT_EQ(Text(dictionary->Encode()), canonical);
        // Neither order is ascending, so strict mode has to refuse the very input that lax mode
        // has just accepted.
        EXPECT_NE(DecodeError(input, true), "");

        // The same key first and last, far apart.
        std::vector<int> repeated = keys;
        // Puts the repeat 3000 entries after its twin, where comparing neighbours in input order
        // would miss it.
        repeated.push_back(keys.front());
        EXPECT_THROW(BEncodedValue::Decode(Bytes(encode(repeated))), DuplicateKeyException);
    }
    // Nested dictionaries are sorted on their own.
    EXPECT_EQ(Reencode("d1:bd1:yi1e1:xi2ee1:ai0ee"), "d1:ai0e1:bd1:xi2e1:yi1eee");
}

TEST(BEncodedValueTest, StrictModeRequiresSortedKeys) {
    // The message names the key before the fault as old and the offending one as new.
    EXPECT_EQ(DecodeError("d1:bi1e1:ai2ee", true),
              "Illegal BEncodedDictionary. The attributes are not ordered correctly. Old key: b, New key: a");
    EXPECT_EQ(Reencode("d1:ai2e1:bi1ee", true), "d1:ai2e1:bi1ee");
    // Raw byte order, not text collation: "B" < "a" < "ab" < "abc".
    EXPECT_EQ(Reencode("d1:Bi0e1:ai0e2:abi0e3:abci0ee", true), "d1:Bi0e1:ai0e2:abi0e3:abci0ee");
    // 'B' is 0x42 and 'a' is 0x61, so upper case has to come first; a case-blind order would
    // accept this input.
    EXPECT_NE(DecodeError("d1:ai0e1:Bi0ee", true), "");
    // Bytes above 0x7F sort after ASCII (unsigned comparison).
    EXPECT_EQ(Reencode("d1:\xff"
                       "i0e1:zi0ee"),
              "d1:zi0e1:\xff"
              "i0ee");
}

TEST(BEncodedValueTest, DecodeOfARangeChecksItsArguments) {
    const auto data = Bytes("xxi42eyy");
    // Offset 2 and length 4 select exactly "i42e" out of the eight bytes.
    auto value = BEncodedValue::Decode(data, 2, 4, false);
    EXPECT_EQ(value->As<BEncodedNumber>()->Number(), 42);
    // The range is a hard end: the value may not run past it.
    EXPECT_THROW(BEncodedValue::Decode(data, 2, 3, false), BEncodingException);
    EXPECT_THROW(BEncodedValue::Decode(data, -1, 2, false), Kelvane::Platform::ArgumentOutOfRangeException);
    EXPECT_THROW(BEncodedValue::Decode(data, 0, -1, false), Kelvane::Platform::ArgumentOutOfRangeException);
    // 4 + 5 = 9 is past the eight bytes. Wrong ranges are errors of the caller and have their own
    // exception type, separate from malformed input.
    EXPECT_THROW(BEncodedValue::Decode(data, 4, 5, false), Kelvane::Platform::ArgumentOutOfRangeException);
    // A valid value of another kind fails like malformed input, so callers that expect a
    // dictionary need one handler only.
    EXPECT_THROW(BEncodedValue::Decode<BEncodedDictionary>(Bytes("le")), BEncodingException);
}

TEST(BEncodedValueTest, RawValueBytesAreTheInputAsWritten) {
    // The info value here is not canonical: its re-encoding differs, its raw bytes do not.
    const std::string_view input = "d8:announce3:url4:infod4:name1:x6:lengthi5ee1:zi0ee";
    std::span<const uint8_t> raw;
    auto dictionary = BEncodedDictionary::DecodeWithRawValue(Bytes(input), "info", raw);
    // An info hash is taken over the bytes as they were received. Here "name" comes before
    // "length", so hashing the sorted re-encoding below would give a different result.
    EXPECT_EQ(std::string(raw.begin(), raw.end()), "d4:name1:x6:lengthi5ee");
    EXPECT_EQ(Text(dictionary->Get("info")->Encode()), "d6:lengthi5e4:name1:xe");
    EXPECT_EQ(dictionary->Count(), 3u);

    BEncodedDictionary::DecodeWithRawValue(Bytes(input), "missing", raw);
    // The span still held the info bytes from the first call; a missing key has to clear it, or
    // the caller would take old bytes for the answer.
    EXPECT_TRUE(raw.empty());
    // The outermost value must be a dictionary, even if the wanted name occurs in it as a list
    // item.
    EXPECT_THROW(BEncodedDictionary::DecodeWithRawValue(Bytes("l4:infoe"), "info", raw), BEncodingException);
    // The input ends inside the wanted value, which fails as a whole and yields no partial span.
    EXPECT_THROW(BEncodedDictionary::DecodeWithRawValue(Bytes("d4:infod"), "info", raw), BEncodingException);
}

TEST(BEncodedValueTest, EncodesNumbersExactly) {
    // INT64_MIN is the hard one: its magnitude, 9223372036854775808, does not fit in an int64_t,
    // so an encoder that simply negates the number would overflow.
    const std::pair<int64_t, std::string_view> cases[] = {
        {0, "i0e"},
        {-1, "i-1e"},
        {INT64_MIN, "i-9223372036854775808e"},
        {INT64_MAX, "i9223372036854775807e"},
        {1999999999999999999, "i1999999999999999999e"},
        {10, "i10e"},
    };
    for (const auto& [number, text] : cases) {
        BEncodedNumber value(number);
        EXPECT_EQ(Text(value.Encode()), text);
        // LengthInBytes has to count digits, sign, "i" and "e" just as Encode writes them, because
        // buffers are sized by it.
        EXPECT_EQ(value.LengthInBytes(), text.size());
    }
}

TEST(BEncodedValueTest, EncodeIntoABufferChecksRoom) {
    BEncodedList list{std::make_shared<BEncodedString>("spam"), std::make_shared<BEncodedNumber>(42)};
    // The three spare bytes, filled with dots, show that writing at offset 3 leaves what lies
    // before it alone.
    std::vector<uint8_t> buffer(list.LengthInBytes() + 3, '.');
    EXPECT_EQ(list.Encode(buffer, 3), list.LengthInBytes());
    EXPECT_EQ(Text(buffer), "...l4:spami42ee");
    // The list takes 12 of the 15 bytes; from offset 4 only 11 remain. Offset 100 lies outside the
    // buffer altogether, where computing size minus offset in unsigned arithmetic would wrap to a
    // huge number.
    EXPECT_THROW(list.Encode(buffer, 4), Kelvane::Platform::ArgumentOutOfRangeException);
    EXPECT_THROW(list.Encode(buffer, 100), Kelvane::Platform::ArgumentOutOfRangeException);
    // EncodeTo appends: it keeps what the vector holds and grows it, with no offset to pass.
    std::vector<uint8_t> out{'x'};
    list.EncodeTo(out);
    EXPECT_EQ(Text(out), "xl4:spami42ee");
}

TEST(BEncodedValueTest, StringTextBytesAndOrder) {
    const BEncodedString bytes(std::vector<uint8_t>{'a', 0xff, 'b'});
    // 0xff is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD, in the text form alone; Size
    // still counts the three raw bytes. The literal is split because "b" is a hex digit and would
    // otherwise be read as part of the \xBD escape.
    EXPECT_EQ(bytes.Text(), "a\xEF\xBF\xBD"
                            "b");
    EXPECT_EQ(bytes.Size(), 3u);
    EXPECT_EQ(bytes.ToString(), bytes.Text());
    EXPECT_EQ(BEncodedString("h\xC3\xA9").Text(), "h\xC3\xA9");
    // An empty string still takes two bytes, "0:".
    EXPECT_EQ(BEncodedString(std::vector<uint8_t>{}).LengthInBytes(), 2u);

    EXPECT_LT(BEncodedString("B").CompareTo("a"), 0);
    EXPECT_LT(BEncodedString("ab").CompareTo("abc"), 0);
    EXPECT_GT(BEncodedString("abc").CompareTo("ab"), 0);
    EXPECT_EQ(BEncodedString("a").CompareTo("a"), 0);
    // Bytes compare unsigned: as a signed char 0xff would be -1 and sort before 'a'.
    EXPECT_GT(BEncodedString("\xff").CompareTo("a"), 0);

    // Keys added in any order come out in byte order.
    BEncodedDictionary dictionary;
    for (const char* key : {"abc", "a", "B", "ab"})
        dictionary.Add(key, std::make_shared<BEncodedNumber>(1));
    EXPECT_EQ(Text(dictionary.Encode()), "d1:Bi1e1:ai1e2:abi1e3:abci1ee");
}

TEST(BEncodedValueTest, EqualityHashCodesAndTextForms) {
    auto one = BEncodedValue::Decode(Bytes("l4:spame"));
    auto two = BEncodedValue::Decode(Bytes("l4:spami1ee"));
    // One list is the beginning of the other. Both directions are tried, as a comparison that
    // walks only its own items would call the shorter one equal.
    EXPECT_FALSE(one->Equals(*two));
    EXPECT_FALSE(two->Equals(*one));
    EXPECT_TRUE(*one == *BEncodedValue::Decode(Bytes("l4:spame")));

    auto d1 = BEncodedValue::Decode(Bytes("d1:ai1e1:bli2eee"));
    auto d2 = BEncodedValue::Decode(Bytes("d1:bli2ee1:ai1ee"));
    auto d3 = BEncodedValue::Decode(Bytes("d1:ai1e1:bli3eee"));
    // d2 was written with its keys the other way round. Equality and hash depend on content, not
    // on the order in the input, while d3 differs only deep inside, in a nested list.
    EXPECT_TRUE(d1->Equals(*d2));
    EXPECT_EQ(d1->GetHashCode(), d2->GetHashCode());
    EXPECT_FALSE(d1->Equals(*d3));
    EXPECT_EQ(d1->ToString(), "d1:ai1e1:bli2eee");

    // Kinds never equal each other; a string equals its text.
    EXPECT_FALSE(BEncodedString("1").Equals(BEncodedNumber(1)));
    EXPECT_FALSE(BEncodedNumber(1).Equals(BEncodedString("1")));
    EXPECT_TRUE(BEncodedString("spam") == std::string_view("spam"));

    // The hash is the sum of the bytes, 97 + 98 = 195. Two 0xff bytes give 510, which again needs
    // them to be unsigned.
    EXPECT_EQ(BEncodedString("ab").GetHashCode(), 'a' + 'b');
    EXPECT_EQ(BEncodedString(std::vector<uint8_t>{0xff, 0xff}).GetHashCode(), 510);
    // The upper and lower 32 bits are both 1 and must cancel each other; taking the lower half
    // alone would give 1.
    EXPECT_EQ(BEncodedNumber(0x100000001LL).GetHashCode(), 0);
    EXPECT_EQ(BEncodedNumber(-5).ToString(), "-5");
    EXPECT_EQ(BEncodedList().GetHashCode(), 0);
}

TEST(BEncodedValueTest, ListOperations) {
    BEncodedList list;
    list.Add(std::make_shared<BEncodedNumber>(1));
    list.Add(std::make_shared<BEncodedString>("x"));
    list.Insert(0, std::make_shared<BEncodedNumber>(0));
    EXPECT_EQ(Text(list.Encode()), "li0ei1e1:xe");
    // The insert at the front has moved the items, so the list is 0, 1, "x" and "x" sits at index
    // 2.
    EXPECT_EQ(list.IndexOf(BEncodedString("x")), 2);
    EXPECT_EQ(list.IndexOf(BEncodedString("y")), -1);
    // Removes by value: the argument is a new object, equal to the stored one but not the same.
    // The second call finds nothing and says so without throwing.
    EXPECT_TRUE(list.Remove(BEncodedNumber(1)));
    EXPECT_FALSE(list.Remove(BEncodedNumber(1)));
    EXPECT_EQ(list.GetAs<BEncodedString>(1)->Text(), "x");
    // A wrong kind gives null here, while a wrong index throws, as At does below.
    EXPECT_EQ(list.GetAs<BEncodedNumber>(1), nullptr);
    list.RemoveAt(0);
    EXPECT_EQ(list.Count(), 1u);

    using Kelvane::Platform::ArgumentNullException;
    using Kelvane::Platform::ArgumentOutOfRangeException;
    EXPECT_THROW(list.At(1), ArgumentOutOfRangeException);
    EXPECT_THROW(list.RemoveAt(1), ArgumentOutOfRangeException);
    // One item is left, so 1 is the place after the last and 2 is already outside.
    EXPECT_THROW(list.Insert(2, std::make_shared<BEncodedNumber>(0)), ArgumentOutOfRangeException);
    EXPECT_THROW(list.Add(nullptr), ArgumentNullException);

    // Items are shared, not copied: a change shows through every container.
    auto shared = std::make_shared<BEncodedList>();
    // The braces make lists that contain the shared list as their one item; they do not take over
    // its contents.
    BEncodedList a{shared}, b{shared};
    shared->Add(std::make_shared<BEncodedNumber>(7));
    EXPECT_EQ(Text(a.Encode()), "lli7eee");
    EXPECT_TRUE(a.Equals(b));
}

TEST(BEncodedValueTest, DictionaryOperations) {
    BEncodedDictionary dictionary;
    dictionary.Add("b", std::make_shared<BEncodedNumber>(2));
    dictionary.Set("a", std::make_shared<BEncodedNumber>(1));
    // Set adds "a" when it is missing and replaces "b" here, even by a value of another kind; Add
    // refuses a key that is present.
    dictionary.Set("b", std::make_shared<BEncodedString>("two"));
    EXPECT_EQ(Text(dictionary.Encode()), "d1:ai1e1:b3:twoe");

    EXPECT_THROW(dictionary.Add("a", std::make_shared<BEncodedNumber>(0)),
                 Kelvane::Platform::ArgumentException);
    EXPECT_THROW(dictionary.Add("c", nullptr), Kelvane::Platform::ArgumentNullException);
    EXPECT_THROW(dictionary.Get("zz"), KeyNotFoundException);
    // Get treats a missing key as an error, whereas Find and TryGetValue return null for callers
    // that expect it.
    EXPECT_EQ(dictionary.Find("zz"), nullptr);
    EXPECT_EQ(dictionary.TryGetValue("zz"), nullptr);
    EXPECT_EQ(dictionary.GetAs<BEncodedString>("b")->Text(), "two");
    EXPECT_EQ(dictionary.GetAs<BEncodedNumber>("b"), nullptr);
    EXPECT_TRUE(dictionary.Contains("a", BEncodedNumber(1)));
    EXPECT_FALSE(dictionary.Contains("a", BEncodedNumber(2)));
    // With a value given, the entry goes only if both key and value match, so the wrong number
    // leaves "a" in place for the next line.
    EXPECT_FALSE(dictionary.Remove("a", BEncodedNumber(2)));
    EXPECT_TRUE(dictionary.Remove("a", BEncodedNumber(1)));
    EXPECT_FALSE(dictionary.ContainsKey("a"));
    EXPECT_TRUE(dictionary.Remove("b"));
    EXPECT_FALSE(dictionary.Remove("b"));
    EXPECT_TRUE(dictionary.Empty());

    BEncodedDictionary built{{"z", std::make_shared<BEncodedNumber>(1)},
                             {"y", std::make_shared<BEncodedNumber>(2)}};
    ASSERT_EQ(built.Keys().size(), 2u);
    // Keys() and Values() both follow key order, not the order of the initializer, so index 0
    // refers to the same entry in each: "y" with 2.
    EXPECT_EQ(built.Keys()[0].Text(), "y");
    EXPECT_EQ(built.Values()[0]->As<BEncodedNumber>()->Number(), 2);
}

TEST(BEncodedValueTest, RoundTripsBinaryStringsAndLargeValues) {
    // A metainfo-like value with binary piece hashes survives byte for byte.
    std::string pieces;
    // 131 is odd, so the first 256 steps already pass through all byte values, among them zero,
    // ':' and 'e', which must not be taken for syntax inside a string.
    for (int i = 0; i < 20 * 500; ++i)
        pieces += static_cast<char>(i * 131 % 256);
    const std::string input = "d4:infod6:lengthi123456789e4:name4:file12:piece lengthi16384e6:pieces" +
                              std::to_string(pieces.size()) + ":" + pieces + "ee";
    // Strict mode fits because the keys are in byte order: the space in "piece length" sorts
    // before the "s" of "pieces".
    auto value = BEncodedValue::Decode<BEncodedDictionary>(Bytes(input), true);
    EXPECT_EQ(Text(value->Encode()), input);
    EXPECT_EQ(value->LengthInBytes(), input.size());
    auto info = value->GetAs<BEncodedDictionary>("info");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->GetAs<BEncodedString>("pieces")->Size(), pieces.size());
}

TEST(BEncodedValueTest, MutatedInputEitherDecodesOrFailsWithBEncodingException) {
    const std::string seed =
        "d8:announce14:http://t/a?x=16:peersld2:ip9:127.0.0.17:peer id20:-KV0600-123456789012"
        "4:porti6881eee4:infod5:filesld6:lengthi-1e4:pathl1:a2:bceee6:pieces0:ee";
    // The unedited seed has to decode, so that a failure in a round comes from the edits.
    ASSERT_EQ(DecodeError(seed), "");
    // Limited to characters that carry meaning in the format, so edits hit lengths, type letters
    // and end marks more often than random bytes would.
    const std::string alphabet = "0123456789:ildex-";
    // The fixed seed makes each run try the same 20000 inputs; a failing one is also printed.
    std::mt19937 random(12345);
    for (int round = 0; round < 20000; ++round) {
        std::string input = seed;
        // One to four edits per round, each made on the result of the one before.
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = random() % input.size();
            switch (random() % 3) {
            case 0:
                input[at] = alphabet[random() % alphabet.size()];
                break;
            case 1:
                // Removes one to eight characters; erase stops at the end of the string when fewer
                // are left.
                input.erase(at, 1 + random() % 8);
                break;
            default:
                input.insert(at, 1, alphabet[random() % alphabet.size()]);
                break;
            }
            // The next edit takes a remainder by the size, which must not be zero, so an emptied
            // input is replaced by an unfinished list.
            if (input.empty())
                input = "l";
        }
        try {
            // Failing is a fine outcome, but only with BEncodingException: any other type passes
            // the handler below and fails the test.
            auto value = BEncodedValue::Decode(Bytes(input));
            // Whatever decodes re-encodes to something that decodes to an equal value.
            const auto encoded = value->Encode();
            // Decoded strictly, since the encoder sorts the keys whatever order the damaged input
            // had them in.
            EXPECT_TRUE(value->Equals(*BEncodedValue::Decode(encoded, true))) << input;
        } catch (const BEncodingException&) {
        }
    }
}
