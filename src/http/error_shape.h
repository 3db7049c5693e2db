#pragma once

namespace vocanta {

// How an error body is written: the service's own {"error": {"code", "message"}}, or on the
// OpenAI-compatible paths OpenAI's {"error": {"message", "type", "param", "code"}}.
enum class ErrorShape { local, openai };

}  // namespace vocanta
