-- wrk script: GET of one path, each with the header "token" set to one of N
-- user tokens "bench-user-1" to "bench-user-N", drawn at random.
--   wrk ... -s several-users.lua URL -- N PATH
local users = 1
local path = "/"

function init(args)
  users = tonumber(args[1]) or 1
  path = args[2] or "/"
  math.randomseed(os.time() + math.floor(os.clock() * 1000000))
end

function request()
  return wrk.format("GET", path, { ["token"] = "bench-user-" .. math.random(1, users) })
end
