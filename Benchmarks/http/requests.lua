-- wrk script: GET requests that cycle through the paths given after "--",
-- each with the header "token" (the first argument after "--").
--   wrk ... -s requests.lua URL -- TOKEN PATH [PATH...]
local token = ""
local paths = {}
local counter = 0

function init(args)
  token = args[1] or ""
  for i = 2, #args do
    paths[#paths + 1] = args[i]
  end
  if #paths == 0 then
    paths[1] = "/"
  end
end

function request()
  counter = counter + 1
  local path = paths[(counter % #paths) + 1]
  if token == "" then
    return wrk.format("GET", path)
  end
  return wrk.format("GET", path, { ["token"] = token })
end
