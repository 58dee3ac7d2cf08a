// The outcome of turning a result row into something to add, as a tagged
// union: MagnetLink with the link text (tag 0), a case without payload that no
// provider here produces (tag 1), or Failure with an Error (tag 2). A download
// never throws; it completes with one of these.
#pragma once

#include "search/Error.hpp"

#include <memory>
#include <string>

namespace Kelvane::SearchProviders {

class DownloadResponse {
public:
    enum class Tags { MagnetLink = 0, NoPayload = 1, Failure = 2 };
    class MagnetLink;
    class NoPayload;
    class Failure;

    virtual ~DownloadResponse() = default;
    Tags Tag() const { return tag_; }
    bool IsMagnetLink() const { return tag_ == Tags::MagnetLink; }
    bool IsFailure() const { return tag_ == Tags::Failure; }

    static std::shared_ptr<const DownloadResponse> NewMagnetLink(std::string link);
    static std::shared_ptr<const DownloadResponse> NewFailure(ErrorPtr error);

protected:
    explicit DownloadResponse(Tags tag) : tag_(tag) {}

private:
    Tags tag_;
};

class DownloadResponse::MagnetLink final : public DownloadResponse {
public:
    explicit MagnetLink(std::string link) : DownloadResponse(Tags::MagnetLink), item_(std::move(link)) {}
    const std::string& Item() const { return item_; }

private:
    std::string item_;
};

class DownloadResponse::NoPayload final : public DownloadResponse {
public:
    NoPayload() : DownloadResponse(Tags::NoPayload) {}
};

class DownloadResponse::Failure final : public DownloadResponse {
public:
    explicit Failure(ErrorPtr error) : DownloadResponse(Tags::Failure), item_(std::move(error)) {}
    const ErrorPtr& Item() const { return item_; }

private:
    ErrorPtr item_;
};

using DownloadResponsePtr = std::shared_ptr<const DownloadResponse>;

inline std::shared_ptr<const DownloadResponse> DownloadResponse::NewMagnetLink(std::string link) {
    return std::make_shared<const MagnetLink>(std::move(link));
}

inline std::shared_ptr<const DownloadResponse> DownloadResponse::NewFailure(ErrorPtr error) {
    return std::make_shared<const Failure>(std::move(error));
}

} // namespace Kelvane::SearchProviders
