#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "net/ReceiverConnect.h"

namespace oru::test {

inline ControlResponse Answer(std::int32_t status, std::string body, std::string message = "") {
    ControlResponse response;
    response.status = status;
    response.success = status >= 200 && status <= 299;
    response.body = std::move(body);
    response.message = std::move(message);
    return response;
}

// A receiver in memory that answers each path from its own list, the last answer repeating, and
// keeps every request it got.
class MemoryReceiver {
  public:
    void On(const std::string& path, std::vector<ControlResponse> answers) {
        answers_[path] = std::deque<ControlResponse>(answers.begin(), answers.end());
    }

    ControlSender Sender() {
        return [this](const ControlRequest& request) {
            requests.push_back(request);
            std::deque<ControlResponse>& queue = answers_.at(request.path);
            ControlResponse answer = queue.front();
            if (queue.size() > 1) {
                queue.pop_front();
            }
            return answer;
        };
    }

    std::vector<std::string> Paths() const {
        std::vector<std::string> paths;
        for (const ControlRequest& request : requests) {
            paths.push_back(request.method + " " + request.path);
        }
        return paths;
    }

    std::vector<ControlRequest> requests;

  private:
    std::map<std::string, std::deque<ControlResponse>> answers_;
};

}  // namespace oru::test
