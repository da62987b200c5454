-- wrk: POST a body of $VN_BODY_BYTES bytes (default 64) as JSON.
local n = tonumber(os.getenv("VN_BODY_BYTES") or "64")
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
if os.getenv("VN_CLOSE") == "1" then
  wrk.headers["Connection"] = "close"
end
local pad = n - 10
if pad < 0 then pad = 0 end
wrk.body = '{"pad":"' .. string.rep("x", pad) .. '"}'
