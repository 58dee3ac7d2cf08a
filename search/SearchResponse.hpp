// The outcome of a search as a tagged union: Success with the rows in page
// order, or Failure with an Error. A search never throws; it completes with one
// of these.
#pragma once

#include "search/Error.hpp"
#include "search/TorrentSearchItem.hpp"

#include <memory>
#include <vector>

namespace Kelvane::SearchProviders {

// Holds the result of a search in one immutable object, handed around as a shared pointer to
// const. The factories build a Success with rows or a Failure with an error, and each subclass
// passes its own tag to the base constructor, so the tag tells which subclass the object is. A
// reader checks the tag first and then casts to that subclass to reach Item.
class SearchResponse {
public:
    enum class Tags { Success = 0, Failure = 1 };
    class Success;
    class Failure;

    virtual ~SearchResponse() = default;
    Tags Tag() const { return tag_; }
    bool IsSuccess() const { return tag_ == Tags::Success; }
    bool IsFailure() const { return tag_ == Tags::Failure; }

    static std::shared_ptr<const SearchResponse> NewSuccess(std::vector<TorrentSearchItem> items);
    static std::shared_ptr<const SearchResponse> NewFailure(ErrorPtr error);

protected:
    explicit SearchResponse(Tags tag) : tag_(tag) {}

private:
    Tags tag_;
};

class SearchResponse::Success final : public SearchResponse {
public:
    explicit Success(std::vector<TorrentSearchItem> items)
        : SearchResponse(Tags::Success), item_(std::move(items)) {}
    const std::vector<TorrentSearchItem>& Item() const { return item_; }

private:
    std::vector<TorrentSearchItem> item_;
};

class SearchResponse::Failure final : public SearchResponse {
public:
    explicit Failure(ErrorPtr error) : SearchResponse(Tags::Failure), item_(std::move(error)) {}
    const ErrorPtr& Item() const { return item_; }

private:
    ErrorPtr item_;
};

using SearchResponsePtr = std::shared_ptr<const SearchResponse>;

// Both factories are defined down here because make_shared needs the subclasses complete, and they
// are only declared inside the base class.
inline SearchResponsePtr SearchResponse::NewSuccess(std::vector<TorrentSearchItem> items) {
    return std::make_shared<const Success>(std::move(items));
}

inline SearchResponsePtr SearchResponse::NewFailure(ErrorPtr error) {
    return std::make_shared<const Failure>(std::move(error));
}

} // namespace Kelvane::SearchProviders
