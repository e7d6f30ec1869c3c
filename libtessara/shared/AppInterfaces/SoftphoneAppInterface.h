// The application's side of the SDK context: what the embedding application offers the SDK. The SDK
// alone offers nothing, so its context holds the empty one until an application layer sets its own.
#pragma once

class SoftphoneAppInterface {
public:
    virtual ~SoftphoneAppInterface() = default;
};

class EmptySoftphoneAppInterface final : public SoftphoneAppInterface {};
